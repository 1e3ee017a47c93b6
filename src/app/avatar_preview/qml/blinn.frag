// Blinn-Phong: the ambient light and each light's diffuse share are taken in the diffuse colour,
// the highlight in the specular colour with the shininess as its exponent:
//   colour = diffuse × (ambient + Σ light × max(0, N·L)) + specular × Σ light × max(0, N·H)^shininess
// Colours arrive linearised; the result is written premultiplied by its alpha.

void MAIN()
{
    BASE_COLOR = vec4(uDiffuse.rgb, 1.0);
}

void AMBIENT_LIGHT()
{
    DIFFUSE += uDiffuse.rgb * TOTAL_AMBIENT_COLOR;
}

void DIRECTIONAL_LIGHT()
{
    DIFFUSE += uDiffuse.rgb * LIGHT_COLOR * SHADOW_CONTRIB * max(0.0, dot(normalize(NORMAL), TO_LIGHT_DIR));
}

void POINT_LIGHT()
{
    DIFFUSE += uDiffuse.rgb * LIGHT_COLOR * LIGHT_ATTENUATION * SHADOW_CONTRIB
            * max(0.0, dot(normalize(NORMAL), TO_LIGHT_DIR));
}

void SPECULAR_LIGHT()
{
    vec3 halfway = normalize(VIEW_VECTOR + TO_LIGHT_DIR);
    float facing = max(0.0, dot(halfway, normalize(NORMAL)));
    SPECULAR += uSpecular.rgb * LIGHT_COLOR * LIGHT_ATTENUATION * SHADOW_CONTRIB * pow(facing, uShininess);
}

void POST_PROCESS()
{
    COLOR_SUM = vec4((DIFFUSE.rgb + SPECULAR) * DIFFUSE.a, DIFFUSE.a);
}
